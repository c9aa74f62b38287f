result = select(avg(Employee.salary).alias("average_salary")).to_dict()
