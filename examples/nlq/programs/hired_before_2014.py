result = where(Employee.hired < date(2014, 1, 1)).select(Employee.name, Employee.hired).to_dict()
