result = where(Employee.age > 60).select(Employee.name, Employee.age).to_dict()
